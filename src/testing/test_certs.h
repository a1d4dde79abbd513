// Certificates made with the openssl command for one test: a CA, a server
// certificate it signs for 127.0.0.1 and localhost, a client certificate it
// signs, and a second CA that signs neither. Removed with the object.
#pragma once

#include <stdlib.h>

#include <stdexcept>
#include <string>

#include "testing/shell.h"

namespace rampart::testing {

class TestCerts {
 public:
  TestCerts() {
    char dir_template[] = "/tmp/rampart_certs_XXXXXX";
    dir_ = mkdtemp(dir_template);
    const std::string d = dir_ + "/";
    const std::string key = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    Run(key + "-x509 -days 1 -subj /CN=rampart-test-ca -keyout " + d + "ca.key -out " + d + "ca.pem");
    Run(key + "-x509 -days 1 -subj /CN=another-ca -keyout " + d + "other.key -out " + d + "other-ca.pem");
    for (const char* name : {"server", "client"}) {
      const std::string n = d + name;
      Run(key + "-subj /CN=" + name + " -keyout " + n + ".key -out " + n + ".csr");
      Run("printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > " + n + ".ext");
      Run("openssl x509 -req -days 1 -in " + n + ".csr -CA " + d + "ca.pem -CAkey " + d + "ca.key -CAcreateserial -out " +
          n + ".pem -extfile " + n + ".ext");
    }
  }
  ~TestCerts() { RunShell("rm -rf " + dir_); }

  std::string ca() const { return dir_ + "/ca.pem"; }
  std::string other_ca() const { return dir_ + "/other-ca.pem"; }
  std::string server_cert() const { return dir_ + "/server.pem"; }
  std::string server_key() const { return dir_ + "/server.key"; }
  std::string client_cert() const { return dir_ + "/client.pem"; }
  std::string client_key() const { return dir_ + "/client.key"; }

 private:
  static void Run(const std::string& command) {
    CommandResult r = RunShell(command);
    if (r.exit_code != 0) throw std::runtime_error(command + ": " + r.output);
  }

  std::string dir_;
};

}  // namespace rampart::testing
