#pragma once

class LocalUpdaterI {
public:
    virtual ~LocalUpdaterI() = default;
    // 0 flashed, 3 erase failed, 4 write failed.
    virtual int update() = 0;
};
