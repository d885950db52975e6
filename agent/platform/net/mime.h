// mime.h: content types of served files: by file-name extension, else by sniffing the
// first bytes.
//
//   contentTypeByExtension(".css");          // "text/css; charset=utf-8"
//   detectContentType("<html><body>...");    // "text/html; charset=utf-8"
#pragma once

#include <string>
#include <string_view>

namespace vantle {

// contentTypeByExtension: the type of an extension with its dot (".png"), compared without
// regard to case; "" when unknown.
std::string contentTypeByExtension(std::string_view ext);

// detectContentType: the type the first 512 bytes of `data` show (HTML, XML, PDF, images,
// fonts, archives); "text/plain; charset=utf-8" for other text and
// "application/octet-stream" for other binary data.
std::string detectContentType(std::string_view data);

}  // namespace vantle
