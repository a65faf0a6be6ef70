#pragma once
// The engine's process-wide notification centre: a poster names an event
// ("PrefsChanged", "scans_changed", ...) and every observer registered for
// that name is called on the posting thread. Observers live as long as the
// engine, or until they take themselves out. While a name's observers run, further posts
// of that name (from an observer or another thread) are dropped.

// name as posted, the poster's object (a C string or NULL), the user data
// given at registration.
typedef void (*NotificationCallback)(const char* name, const void* object, void* userData);

// Registers once per (name, callback, user data); a repeat changes nothing.
void notification_add_observer(const char* name, NotificationCallback callback, void* userData);
// Forgets a registration (an observer that dies before the process, such
// as one engine of several in a test run); unknown ones change nothing.
void notification_remove_observer(const char* name, NotificationCallback callback, void* userData);

// Calls the name's observers in registration order, without holding the
// centre's lock; a NULL name does nothing.
void notification_post(const char* name, const void* object);
