#pragma once

// Set by the command line before any step runs, only read afterwards.
struct UpdaterFlags {
    bool force = false;
    bool skipValidate = false;
    bool stopAll = false;
    bool verbose = false;

    static UpdaterFlags& get();
};
