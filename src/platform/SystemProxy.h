#pragma once
// The user's system proxy setting. On this platform it comes from the environment: the proxy is
// enabled when http_proxy (or HTTP_PROXY, used when the lower-case one is unset or empty) names a
// host, and the proxy list text is its host:port ("http://user:pw@host:port/" gives "host:port";
// a proxy given without a port gets the HTTP port, "proxy" gives "proxy:80"). A user name and
// password written into the variable are the proxy's credentials.

#include <string>

namespace cw::SystemProxy {

// True when a proxy is configured.
bool IsEnabled();
// "host:port", or "" when none is configured.
std::string ProxyListText();

struct Credentials {
    std::string User;
    std::string Password;
};
// The user name and password of "http://user:password@host:port", percent-escapes decoded;
// both empty when the variable names none (or no proxy is configured).
Credentials ProxyCredentials();

} // namespace cw::SystemProxy
