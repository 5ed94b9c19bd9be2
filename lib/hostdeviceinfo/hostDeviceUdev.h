// Device discovery through udev in HAL's place: a layer that answers the HAL
// back end's entry points from udev's view of sysfs and delivers udev's device
// notices (the kernel's when no udev daemon runs) through the GLib main loop.
#pragma once

// Makes the layer the entry points HAL 0.5 starts on; call before
// HostDeviceInfo_Init. It serves the kinds HAL 0.5 serves.
void HostDeviceUdev_Install(void);
