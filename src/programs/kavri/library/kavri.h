/* The app's native host as a C library (libkavri.so): a runner that shows the app's interface
 * starts the host once, hands it every platform-channel message of the interface and attaches
 * its save and open panels. Text is NUL-terminated UTF-8; bytes are a pointer and a count (the
 * pointer may be null when the count is 0). Every callback may be called from any thread and at
 * any later time. No entry throws or fails: a failure inside is logged and answered empty. */
#ifndef KAVRI_RUNNER_H
#define KAVRI_RUNNER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A message from the host to the interface on a channel; a count of 0 is the empty message (as
 * a reply: not implemented; on an event channel: the stream ended). Bytes are valid only during
 * the call. */
typedef void (*kavri_runner_send)(const char* channel, const uint8_t* bytes, intptr_t count);
/* The reply to one message, with the context the runner passed along. */
typedef void (*kavri_runner_reply)(void* context, const uint8_t* bytes, intptr_t count);
/* Close the window; end the app. */
typedef void (*kavri_runner_action)(void);
/* A panel's answer: the request's context and the chosen path (null when cancelled). */
typedef void (*kavri_runner_answer)(void* context, const char* path);
/* Shows a panel (the suggested file name is empty for the open panel); the runner calls
 * answered exactly once with context. */
typedef void (*kavri_runner_request)(const char* suggested_name, void* context,
                                     kavri_runner_answer answered);

/* Starts the service programs and the message bridge; once. Returns when the programs that serve
 * the interface's calls can be reached, or have ended, or after at most 30 seconds. */
void kavri_runner_start(kavri_runner_send runner, kavri_runner_action close,
                        kavri_runner_action quit);
/* One message of the interface: the bytes are copied before the call returns; reply is called
 * once, now or later (with a count of 0 at once before kavri_runner_start). */
void kavri_runner_message(const char* channel, const uint8_t* bytes, intptr_t length, void* context,
                          kavri_runner_reply reply);
/* The runner's save panel (null detaches it: saving is then cancelled at once). */
void kavri_runner_save_dialog_attach(kavri_runner_request request);
/* The runner's open panel for importing audio (null detaches it). */
void kavri_runner_open_dialog_attach(kavri_runner_request request);
/* The answer to a save or open request, as the answered callback gives it. */
void kavri_runner_save_dialog_answer(void* context, const char* path);
/* A line of the runner's own for the host's log (the program's log file and the system log):
 * level is "error", "warning", "info" or "debug" (another text counts as "info"). */
void kavri_runner_log(const char* level, const char* area, const char* message);

#ifdef __cplusplus
}
#endif

#endif
