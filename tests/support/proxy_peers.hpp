#pragma once
// Real proxies from Debian's packages on loopback ports, each a child
// process stopped with the object: tinyproxy (HTTP CONNECT), dante (SOCKS5,
// also with a throw-away system user in a private mount namespace) and
// stunnel4 (TLS in front of another proxy, for "https://" proxies). Their
// configurations and logs live in the given folder.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/http_peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace http_test {

class ProxyPeers {
 public:
  explicit ProxyPeers(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // tinyproxy listening on `address` (127.0.0.1 or ::1); `extra` lines go
  // into its configuration. The port, or 0 when it is missing or did not start.
  int start_tinyproxy(const std::string& extra = "", const std::string& address = "127.0.0.1") {
    if (!have("/usr/bin/tinyproxy")) return 0;
    const int port = free_port();
    test_support::write_file(dir_ / "tinyproxy.conf", "Port " + std::to_string(port) + "\nListen " + address +
                                                          "\nTimeout 30\nAllow " + address +
                                                          "\nMaxClients 20\nLogLevel Info\n" + extra);
    tinyproxy = Child({"/usr/bin/tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()}, dir_ / "tinyproxy.log");
    return wait_listening(port, address) ? port : 0;
  }

  // dante without authentication.
  int start_dante() {
    if (!have("/usr/sbin/danted")) return 0;
    const int port = free_port();
    write_dante_conf(port, "none");
    dante = Child({"/usr/sbin/danted", "-f", (dir_ / "danted.conf").string(), "-N", "1"}, dir_ / "danted.log");
    return wait_listening(port) ? port : 0;
  }

  // Whether dante with a system user can run here: dante-server, unshare and
  // a mount namespace.
  static bool can_run_dante_with_user() {
    return have("/usr/sbin/danted") && have("/usr/bin/unshare") &&
           std::system("/usr/bin/unshare --mount /bin/true 2>/dev/null") == 0;
  }
  // dante checks SOCKS5 credentials against the system password database: it
  // runs in a private mount namespace whose passwd and shadow hold the
  // throw-away user `user`, so the host's files stay untouched.
  int start_dante_with_user(const std::string& user, const std::string& password) {
    test_support::write_file(dir_ / "passwd", test_support::read_file("/etc/passwd") + user +
                                                  ":x:4242:4242::/nonexistent:/usr/sbin/nologin\n");
    const std::string shadow = "printf '" + user + ":%s:19000:0:99999:7:::\\n' \"$(/usr/bin/openssl passwd -6 '" +
                               password + "')\" > " + (dir_ / "shadow").string();
    if (std::system(shadow.c_str()) != 0) return 0;
    const int port = free_port();
    write_dante_conf(port, "username");
    const std::string script = "mount --make-rprivate / && mount --bind " + (dir_ / "passwd").string() +
                               " /etc/passwd && mount --bind " + (dir_ / "shadow").string() +
                               " /etc/shadow && exec /usr/sbin/danted -f " + (dir_ / "danted.conf").string() + " -N 1";
    dante = Child({"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script}, dir_ / "danted.log");
    return wait_listening(port) ? port : 0;
  }

  // stunnel4 with the certificate `cert`/`key` in front of 127.0.0.1:target.
  int start_stunnel(int target, const std::filesystem::path& cert, const std::filesystem::path& key) {
    if (!have("/usr/bin/stunnel4")) return 0;
    const int port = free_port();
    test_support::write_file(dir_ / "stunnel.conf",
                             "foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:" + std::to_string(port) +
                                 "\nconnect = 127.0.0.1:" + std::to_string(target) + "\ncert = " + cert.string() +
                                 "\nkey = " + key.string() + "\n");
    stunnel = Child({"/usr/bin/stunnel4", (dir_ / "stunnel.conf").string()}, dir_ / "stunnel.log");
    return wait_listening(port) ? port : 0;
  }

  std::string log(const std::string& name) const { return test_support::read_file(dir_ / (name + ".log")); }

  Child tinyproxy, dante, stunnel;

 private:
  void write_dante_conf(int port, const char* method) {
    test_support::write_file(dir_ / "danted.conf",
                             "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                                 "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: " + method +
                                 "\nuser.privileged: root\nuser.unprivileged: nobody\n"
                                 "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                 "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n");
  }

  std::filesystem::path dir_;
};

}  // namespace http_test
