// The logging and runtime foundation: everything else in the system stands on it.
#ifndef KIV_FOUNDATION_FOUNDATION_H_
#define KIV_FOUNDATION_FOUNDATION_H_

#include "foundation/clock.h"
#include "foundation/crypto.h"
#include "foundation/file_utils.h"
#include "foundation/jni_env.h"
#include "foundation/log_core.h"
#include "foundation/log_front.h"
#include "foundation/log_service.h"
#include "foundation/settings.h"
#include "foundation/startup_tables.h"
#include "foundation/upload_log.h"

#endif  // KIV_FOUNDATION_FOUNDATION_H_
