// Stands in for the log-service client until it is built into this library.
#include "foundation/log_service.h"

namespace Kiv {
void logServiceAddRecord(int, const char*, size_t) {}
}  // namespace Kiv
