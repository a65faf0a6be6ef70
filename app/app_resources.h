#pragma once
// The application's pictures (button images, backgrounds, the check mark)
// live in a resource file inside the static library; this makes sure they
// are registered before the first lookup. Safe to call any number of times.
void initAppResources();
