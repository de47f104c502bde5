/*
 * Builds the error text from the code: 404 gives "HTTP error 404".
 */
#include "vantor/exceptions.h"

namespace vantor {

http_error::http_error(long code) : std::runtime_error("HTTP error " + std::to_string(code)), m_code(code) {}

}  // namespace vantor
