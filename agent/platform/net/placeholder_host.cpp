#include "agent/platform/net/placeholder_host.h"

#include <string>

#include <boost/url/parse.hpp>

#include "agent/platform/text.h"

namespace vantle {

bool isPlaceholderHost(std::string_view host) {
  std::string name = asciiLower(host);
  if (name.ends_with('.')) name.pop_back();
  return name == "invalid" || name.ends_with(".invalid");
}

bool namesPlaceholderHost(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed && isPlaceholderHost(parsed->host_name());
}

}  // namespace vantle
