// Static locks for the TLS library when engines are in use.
#pragma once

void QSSL_Locks_Init(void);
void qssl_lock_cb(int mode, int type, const char *file, int line);
