#pragma once
// The built-in file modules' registration functions, called in list order
// by fil_modules_register_builtin, and what modules offer each other.

#include <cstdint>
#include <ctime>

struct Media;

void jpeg_module_register();
void png_module_register();
void mp3_module_register();
void qt_module_register();
void avi_module_register();
void mpeg_module_register();
void wav_module_register();
void dv_module_register();
void mxf_module_register();
void ogg_module_register();
void mts_module_register();
void aiff_module_register();
void gif_module_register();
void tiff_module_register();
void crw_module_register();
void x3f_module_register();
void mrw_module_register();
void ico_module_register();
void psd_module_register();
void au_module_register();
void dpx_module_register();
void raf_module_register();
void arri_module_register();

// Measures a JPEG that starts at the medium's position (one embedded in a
// raw file): its end, width and height. 0, 2 for no well-formed JPEG, -1
// without the JPEG module, or the medium's error.
int jpeg_measure_embedded(Media* md, int64_t* end, uint32_t* width, uint32_t* height);

// An Exif date "YYYY:MM:DD HH:MM:SS" (exactly 19 characters) as seconds since
// 1970, read as local time; 0, with a warning, for anything else.
int64_t tiff_parse_datetime(const char* text);
