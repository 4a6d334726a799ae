// A certificate authority and a server certificate minted for one test run.
// The server certificate names "localhost" and 127.0.0.1 and is signed by the
// authority, which no system store trusts.
#pragma once

#include <string>

namespace tq::xnet::testing {

struct TestPki {
  std::string ca_pem;     // the authority's certificate
  std::string cert_pem;   // the server's certificate
  std::string key_pem;    // the server's private key
  std::string cert_file;  // the same two, written to files for servers that want paths
  std::string key_file;
};

// Writes the files into `dir` (which must exist). Aborts the test program on failure.
TestPki MakeTestPki(const std::string& dir);

}  // namespace tq::xnet::testing
