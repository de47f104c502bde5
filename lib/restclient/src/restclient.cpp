/*
 * Forwards process-wide set-up and clean-up to libcurl; init returns 0 on success.
 */
#include "restclient-cpp/restclient.h"

#include <curl/curl.h>

namespace RestClient {

int init() { return static_cast<int>(curl_global_init(CURL_GLOBAL_ALL)); }

void disable() { curl_global_cleanup(); }

}  // namespace RestClient
