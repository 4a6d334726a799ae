// libFuzzer target for the decoders of what the backend and the security
// gateway answer, and of credentials documents: any bytes must give a value
// or an error value, never an escaping exception or a fault (run under
// ASan+UBSan).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "agents/metricagent/credentials.h"
#include "api-client/json.h"
#include "security-gateway/client/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  tq::Result<nlohmann::json> v = tq::api_client::DecodeFirstValue(body);
  if (v.ok()) {
    std::map<std::string, std::string> texts;
    (void)tq::api_client::DecodeStringMap(*v, &texts);
    std::map<std::string, int64_t> ints;
    (void)tq::api_client::DecodeIntMap(*v, &ints);
    tq::client::SaveSamplesResponse answer;
    (void)answer.Decode(*v);
  }
  (void)tq::metricagent::ParseCredentials(body);
  return 0;
}
