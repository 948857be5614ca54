# Applies the sanitizer named by MRP_SANITIZE to every target of the project.
if(MRP_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(MRP_SANITIZE STREQUAL "thread")
  # asio uses std::atomic_thread_fence, which GCC warns ThreadSanitizer cannot see; its
  # handlers are ordered by the io_context, which the runtime does model.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT MRP_SANITIZE STREQUAL "")
  message(FATAL_ERROR "MRP_SANITIZE must be address, thread or empty, not '${MRP_SANITIZE}'")
endif()
