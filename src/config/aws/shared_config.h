// Where a client of the cloud provider's APIs finds its credentials, region
// and endpoint: the provider's standard environment variables and shared
// files, looked up in the usual order.
//
//   credentials  AWS_ACCESS_KEY_ID + AWS_SECRET_ACCESS_KEY (+ AWS_SESSION_TOKEN);
//                else the profile's aws_access_key_id, aws_secret_access_key and
//                aws_session_token in the shared credentials file
//                (AWS_SHARED_CREDENTIALS_FILE, default $HOME/.aws/credentials,
//                sections [name]), else in the shared config file
//                (AWS_CONFIG_FILE, default $HOME/.aws/config, sections
//                [default] and [profile name])
//   profile      AWS_PROFILE, default "default"
//   region       AWS_REGION, AWS_DEFAULT_REGION, then the profile's region
//   endpoint     AWS_ENDPOINT_URL_<SERVICE> (e.g. AWS_ENDPOINT_URL_SSM),
//                AWS_ENDPOINT_URL, else https://<service>.<region>.amazonaws.com
//
// Missing shared files are fine. Errors: a profile named by AWS_PROFILE that
// neither file holds, no credentials anywhere, no region, an endpoint that is
// not an http or https address. Error texts never contain a secret.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/aws/sigv4.h"

namespace tq::config::aws {

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

struct ClientConfig {
  Credentials credentials;
  std::string region;
  std::string endpoint;  // scheme://host[:port], no trailing '/'
  std::string profile;
};

// `service` is the endpoint identifier, lower case ("ssm").
Result<ClientConfig> LoadDefaultConfig(std::string_view service, const EnvLookup& env);

// One INI-style shared file: section name to key to value (keys lower case).
using IniFile = std::map<std::string, std::map<std::string, std::string>>;
IniFile ParseIni(std::string_view text);

}  // namespace tq::config::aws
