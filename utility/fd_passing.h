#pragma once
// Passing an open descriptor over a Unix-domain socket as SCM_RIGHTS
// ancillary data on a one-byte message, and receiving one.

extern "C" {
// Receives one one-byte message and the descriptor travelling with it. Stores
// the descriptor in *out (-1 when none came) and returns 0 when exactly one
// descriptor arrived, else -1 with errno set (EBADMSG when the message held
// no descriptor or not exactly one, ESHUTDOWN when the peer had closed). The
// descriptor is close-on-exec and belongs to the caller; a descriptor that
// arrives with a malformed message is closed, never leaked.
int recv_fd(int sock, int* out);
// Sends fd with the one data byte "!". 0, or -1 with errno set. Never
// raises SIGPIPE; the caller keeps its own copy of fd.
int send_fd(int sock, int fd);
}
