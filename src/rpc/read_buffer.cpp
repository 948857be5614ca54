/*
 * Keeps the unread bytes between begin and end of one vector, and moves them to the front only
 * when the next frame would run past the end.
 */
#include "rpc/read_buffer.h"

#include <cstring>

namespace kvz::rpc {

read_buffer::read_buffer(std::size_t initial_size) : storage(initial_size) {}

parsed_frame read_buffer::next() const {
    return parse_frame(storage.data() + begin, end - begin, client_frame_rules);
}

void read_buffer::consume(std::size_t size) {
    begin += size;
    if (begin == end) {
        clear();
    }
}

std::size_t read_buffer::reserve_frame(std::size_t frame_size) {
    const std::size_t present = end - begin;
    // With 100 bytes of storage, begin 80 and end 90, a 30-byte frame moves 10 bytes to the front
    // and 20 are still missing.
    if (begin + frame_size > storage.size() && begin > 0) {
        std::memmove(storage.data(), storage.data() + begin, present);
        begin = 0;
        end = present;
    }
    if (frame_size > storage.size()) {
        storage.resize(frame_size);
    }
    return frame_size > present ? frame_size - present : 0;
}

}  // namespace kvz::rpc
