#pragma once

#include <cstddef>
#include <vector>

#include "rpc/frame_codec.h"

namespace kvz::rpc {

// The receive buffer of the client's read loop (frame_reader's `payload`): each read takes
// whatever the socket holds into the free space after the data, and next() splits the data into
// frames in place. It is reused for every frame and never shrinks; reserve_frame() grows it for a
// frame that does not fit (the link reads frames longer than the whole buffer straight into their
// own string instead). Bodies are handed out as views into the buffer, valid until the next
// consume() or space().
//
// Threads: the thread that holds the link's read token (the I/O thread, or the caller reading its
// own answer; see frame_reader.h), one at a time. Owned by the client's link. Throws std::bad_alloc
// when growing.
class read_buffer {
  public:
    explicit read_buffer(std::size_t initial_size);
    read_buffer(const read_buffer&) = delete;
    read_buffer& operator=(const read_buffer&) = delete;

    // The first frame of the unconsumed data, judged by the client's frame rules.
    parsed_frame next() const;

    // Drops the first `size` bytes of the data (a frame that next() reported complete).
    void consume(std::size_t size);

    // Makes room for a frame of `frame_size` bytes in total, of which some may be there already,
    // and returns how many bytes are still missing.
    std::size_t reserve_frame(std::size_t frame_size);

    // The free space after the data, where the next read lands; commit() what it read.
    char* space() { return storage.data() + end; }
    std::size_t space_size() const { return storage.size() - end; }
    void commit(std::size_t bytes) { end += bytes; }

    // Forgets all data (a new connection starts on a frame boundary).
    void clear() { begin = end = 0; }

    // The unconsumed data.
    const char* data() const { return storage.data() + begin; }
    std::size_t size() const { return end - begin; }

    std::size_t capacity() const { return storage.size(); }

  private:
    std::vector<char> storage;
    std::size_t begin = 0;  // start of the unconsumed data
    std::size_t end = 0;    // end of the data
};

}  // namespace kvz::rpc
