// placeholder_host.h: host names that no resolver will ever answer.
//
// Names under the top-level "invalid" are reserved never to resolve (RFC 6761). The build
// uses them for the addresses it does not have yet, so a URL on such a host means "not
// configured": it is reported as such and never looked up, which would only send a DNS
// query off the machine to be told so.
//
//   if (namesPlaceholderHost(config.gatewayURL)) ...   // no gateway configured
#pragma once

#include <string_view>

namespace vantle {

// kPlaceholderNote: what the messages about such an address add to the setting they name.
inline constexpr std::string_view kPlaceholderNote = "a .invalid address is a placeholder and never resolves";

// isPlaceholderHost: `host` is "invalid" or ends in ".invalid", in any letter case, with
// or without the final dot of a fully qualified name.
bool isPlaceholderHost(std::string_view host);

// namesPlaceholderHost: `url` is an absolute URL whose host name is a placeholder
// (percent-encoding decoded). Text that does not parse as a URL is not.
bool namesPlaceholderHost(std::string_view url);

}  // namespace vantle
