#pragma once

// Symbol visibility for the host SDK libraries and for plugin modules. Everything is built with
// hidden visibility; only what carries one of these macros is reachable from outside a module.
#define KVZ_EXPORT __attribute__((visibility("default")))
#define KVZ_EXTERN_C extern "C" KVZ_EXPORT
