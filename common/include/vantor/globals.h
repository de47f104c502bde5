// Process-wide objects of the library, ready before main.
#pragma once

#include <atomic>
#include <cstdint>

#include "vantor/board_config.h"
#include "vantor/parameters.h"

namespace vantor {

struct Globals {
    static const BoardConfig m_board_config;
    static Parameters m_parameters;
    static ParametersConstants m_parameters_constants;
    // The run flag of the link client's loops (and the setup API's server).
    static std::atomic<bool> m_threads_started;
    // The updater's progress state, shown by its LED task.
    static std::atomic<int64_t> m_flash_state;
};

}  // namespace vantor
