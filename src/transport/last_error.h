// The last-error text of each handle: stored by every failing call, read
// back with zelto_get_last_error().
#ifndef ZELTO_TRANSPORT_LAST_ERROR_H
#define ZELTO_TRANSPORT_LAST_ERROR_H

#include "zelto_api.h"
#include "zelto_failure.h"

// Stores a handle's last-error text (at most 255 characters) and records
// the same text as the calling thread's failure of `kind` on that handle;
// ignores unregistered handles.  Every last-error store of the library goes
// through here.
void set_last_error(zelto_handle_t* handle, zelto_failure_kind_t kind, const char* text);

// The same, recording `reason` instead of the last-error text: for failures
// whose last-error text is the documented one but whose record says more.
void set_last_error(zelto_handle_t* handle, zelto_failure_kind_t kind, const char* text, const char* reason);

#endif
