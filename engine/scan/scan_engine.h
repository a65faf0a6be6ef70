#pragma once
// Start of the scanning engine: the reconstruction module, the built-in
// file modules in their fixed order with their preferences, and the
// scan-context services the media layer calls. Safe to call again.

void scan_engine_init();
