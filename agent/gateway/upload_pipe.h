// upload_pipe.h: an in-memory pipe without a buffer, from the upload pump to the local
// request that reads the body.
//
// A write returns only once the reader has taken all of it; it fails when either end was
// closed or its stop token fires. The reader sees the end of the body after closeWrite()
// without an error, or that error.
//
//   pipe->write(payload, stop);                  // pump side
//   pipe->closeWrite(std::nullopt);              // end of the body
//   auto n = pipe->read(buf, sizeof buf);        // request side: 0 at the end
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "agent/platform/error.h"
#include "agent/platform/net/http_types.h"

namespace vantle::gateway {

class UploadPipe final : public BodyReader {
 public:
  // write: hands `data` to the reader and waits until all of it was read.
  Status write(std::string_view data, std::stop_token stop);
  // closeWrite: ends the body; with an error, the reader's next read fails with it. Only
  // the first close counts.
  void closeWrite(std::optional<Error> error);

  // read: the next bytes of the body; 0 at its end. Blocks until the writer gives bytes or
  // closes.
  Result<size_t> read(char* data, size_t size) override;
  // closeRead: the reader has gone; a waiting and every later write fails.
  void closeRead();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string_view pending_;  // the bytes of the write in progress not yet read
  bool writeClosed_ = false;
  std::optional<Error> writeError_;
  bool readClosed_ = false;
};

}  // namespace vantle::gateway
