#pragma once
// Lets a disk-image file take part in scans like a device: once its path is
// registered, every File opened on that path, whatever its mode and type,
// reads the image's decoded sectors instead of the file's raw bytes.

// Opens the image at path and registers it with the file layer; registering
// a path again points it at the newly opened image. 0 on success, -1 when
// the path holds no readable image, -12 when the path is not valid text.
int vf_add_disk_image(const char* path);
