#include "device/ChipDevice.h"

// The unit that emits the interface's table (see the constructor's declaration).
ChipDevice::ChipDevice() = default;
