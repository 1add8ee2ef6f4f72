#pragma once
// The user's system proxy setting. On this platform it comes from the environment, as Linux tools
// take it:
// - http_proxy names the proxy for http addresses; https_proxy the one for https addresses,
//   falling back to http_proxy when it is unset or empty. Each lower-case name wins over its
//   upper-case twin (HTTP_PROXY, HTTPS_PROXY), which is used when the lower-case one is unset or
//   empty.
// - no_proxy (or NO_PROXY): a list of hosts reached directly, separated by commas or blanks. An
//   entry matches the host itself and every host under it ("example.com" and ".example.com"
//   both take "example.com" and "www.example.com"); a port written on an entry is ignored; "*"
//   takes every host. Host names are compared without regard to case.
// A proxy is written "http://user:pw@host:port/"; its list text is its host:port (a proxy given
// without a port gets the HTTP port: "proxy" gives "proxy:80"). A user name and password
// written into the variable are the proxy's credentials.

#include <string>

namespace cw::SystemProxy {

// True when a proxy for http addresses is configured.
bool IsEnabled();
// "host:port" of the proxy for http addresses, or "" when none is configured.
std::string ProxyListText();

struct Credentials {
    std::string User;
    std::string Password;
};
// The user name and password of the http proxy ("http://user:password@host:port"), percent-
// escapes decoded; both empty when the variable names none (or no proxy is configured).
Credentials ProxyCredentials();

// How a request to one address goes out.
struct Route {
    std::string HostPort; // "host:port" of the proxy; "" to connect directly
    Credentials Login;
    bool Direct() const { return HostPort.empty(); }
};
// The route for an absolute http or https address: its scheme's proxy unless no_proxy takes its
// host. Anything else (no scheme, another scheme) goes the http way.
Route RouteFor(const std::string& address);

} // namespace cw::SystemProxy
