#pragma once

#include <mutex>
#include <string>

namespace kvz::host {

// The plugin's message sender under --bus-stdin: writes each text as one line to the process's
// original standard output. take() duplicates descriptor 1 and then points descriptor 1 at
// standard error, so that whatever else the process (or a loaded module) prints lands on standard
// error and only bus messages reach standard output.
//
// Owned by the Host and shared with the plugin's sender function (std::shared_ptr). writeLine may
// be called from any thread; lines never interleave. take() throws std::system_error when the
// descriptors cannot be duplicated; writeLine throws std::system_error when the write fails.
class BusWriter {
  public:
    static int take();

    explicit BusWriter(int fd);
    BusWriter(const BusWriter&) = delete;
    BusWriter& operator=(const BusWriter&) = delete;
    ~BusWriter();

    void writeLine(const std::string& text);

  private:
    std::mutex m_mutex;
    int m_fd;
};

}  // namespace kvz::host
