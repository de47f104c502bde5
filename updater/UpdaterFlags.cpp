/*
 * Holds the one process-wide flags object, created on first use.
 */
#include "UpdaterFlags.h"

UpdaterFlags& UpdaterFlags::get() {
    static UpdaterFlags flags;
    return flags;
}
