// multipart.h: multipart/form-data request bodies.
//
// parseMultipartForm reads the whole body (at most `maxBody` bytes, else kTooLarge) and
// keeps file parts in memory while they fit in `maxMemory` bytes altogether; a part that
// does not fit goes to a temporary file, removed when the form is destroyed. Text fields
// are kept in memory (at most maxMemory plus 10 MiB of them).
//
//   auto form = parseMultipartForm(r, 32 << 20, 1ull << 30);
//   if (!form) return writeJSONError(w, "File too large", 413);
//   const FormFile* f = form->file("file");
//   auto in = f->open();           // a BodyReader over the part's bytes
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/platform/error.h"
#include "agent/platform/net/http_types.h"

namespace vantle {

// FormFile: one uploaded file of a multipart form.
struct FormFile {
  std::string field;        // the form field name
  std::string fileName;     // the client's file name, without any folder part
  std::string contentType;  // the part's Content-Type, or ""
  Headers header;
  uint64_t size = 0;
  std::string data;      // the bytes, when kept in memory
  std::string tempPath;  // the temporary file, when spilled to disk
  // open: a reader over the part's bytes.
  Result<std::unique_ptr<BodyReader>> open() const;
};

// MultipartForm: the fields and files of a parsed multipart form.
class MultipartForm {
 public:
  MultipartForm() = default;
  MultipartForm(MultipartForm&&) = default;
  MultipartForm& operator=(MultipartForm&&) = default;
  ~MultipartForm();  // removes the temporary files

  // value: the first value of a text field, or "".
  std::string value(std::string_view field) const;
  // file: the first file part of `field`, or null.
  const FormFile* file(std::string_view field) const;

  QueryValues values;
  std::vector<FormFile> files;
};

// kMultipartSpillPrefix: how the temporary file of a file part over the memory allowance
// is named ("<prefix>XXXXXX"), so that one left by a process that died can be told apart.
inline constexpr std::string_view kMultipartSpillPrefix = ".multipart-";

// parseMultipartForm: parses the request's multipart/form-data body. Fails for another
// content type, a missing boundary, a malformed body, and (with kTooLarge) a body over
// maxBody or text fields over the memory allowance. File parts over the allowance go to
// temporary files in `spillDir` ("" the system's temporary folder).
Result<MultipartForm> parseMultipartForm(Request& r, size_t maxMemory, uint64_t maxBody,
                                         const std::string& spillDir = "");

}  // namespace vantle
