#pragma once

#include <string>

namespace kvz::rpc {

// The outcome of one call as the client hands it to the waiting caller: the response body exactly
// as received. An empty body stands for a call whose response body could not be read (a valid
// response body is never empty).
//
// A plain value: copied or moved freely, used by whichever thread holds it.
class req_result {
  public:
    std::string body;

    // Decodes `body` as a response. For T = std::string (the only type this system uses):
    //   empty body                       -> throws std::logic_error with an empty message
    //   not a result array, bad code,
    //   element 1 not str/bin, any
    //   decoder failure                  -> throws std::invalid_argument
    //                                       "unpack failed: Args not match!"
    //   result code other than 0         -> throws std::logic_error carrying element 1 as text
    //   result code 0                    -> returns element 1 as text (empty when absent)
    template <typename T>
    T decode() const;
};

template <>
std::string req_result::decode<std::string>() const;

// decode<T>() of a result that is no longer needed: for std::string the text is cut out of the body
// in place instead of being copied, which matters for large results. Same outcomes and exceptions
// as decode<T>().
template <typename T>
T decode_consuming(req_result&& result) {
    return result.decode<T>();
}

template <>
std::string decode_consuming<std::string>(req_result&& result);

}  // namespace kvz::rpc
