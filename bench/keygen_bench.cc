// Makes one RSA key pair through the rotation's own key maker and discards it, so that
// bench/keygen can time it beside openssl's generator. Usage: keygen_bench [bits]
#include <cstdio>
#include <cstdlib>

#include "internal/log_analysis/datalake/snowflake/tidewheel/credential_rotate.h"

int main(int argc, char** argv) {
  const int bits = argc > 1 ? std::atoi(argv[1]) : 4096;
  auto key = tidewheel::createNewKey(bits);
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().String().c_str());
    return 1;
  }
  return 0;
}
