#pragma once
// An image device that fails one chosen write, counting from when it is armed.
#include "ImageDevice.h"

class FaultDevice : public ImageDevice {
public:
    using ImageDevice::ImageDevice;
    bool WriteSector(void* buffer, long long first, long long count) override
    {
        if (armed && ++seen == failAt)
            return false;
        return ImageDevice::WriteSector(buffer, first, count);
    }
    void Arm(int at)
    {
        armed = true;
        seen = 0;
        failAt = at;
    }
    bool armed = false;
    int seen = 0, failAt = -1;
};
