// What the tests and the stand-in per-VM process agree on: how the stand-in is
// started, how it misbehaves on request, and what its test handlers answer.
//
// ipcTestRux --fd N [--mode M] [--peer-name S] [--peer-type T] [--peer-role R]
//            [--ui-id N] [--mks-id N] [--log PATH]
// speaks the protocol on descriptor N as "RUX" (type set 1, role set 0x10000,
// negotiate 1) to one peer, which it declares with the given name, type set and
// role set (negotiate 0, so that peer has the current version at once). It
// writes lines to standard output ("ready", and what it received) and ends when
// standard input ends or the peer goes away.
#pragma once

#define STANDIN_FD 10

// --mode: what the stand-in does besides answering.
#define STANDIN_MODE_EARLY "early"        // posts IPCTest_AtomicIn at once, before any negotiation
#define STANDIN_MODE_BAD_MAGIC "badmagic" // writes a header with a wrong magic number
#define STANDIN_MODE_HUGE "huge"          // announces 1,048,577 payload bytes
#define STANDIN_MODE_NUMBER_1024 "number1024"   // sends message number 1024
#define STANDIN_MODE_ROLE "role"                // once negotiated: a message its role may not send
#define STANDIN_MODE_FAREWELL_TWICE "farewell2" // says goodbye twice and ends
#define STANDIN_MODE_SLOW_READ "slowread"       // reads nothing until standard input ends
#define STANDIN_MODE_UNSAFE_LOW "unsafelow"     // once negotiated: an unsafe call to its peer
#define STANDIN_MODE_NEGOTIATE "negotiate"      // on RUX_RequestCommit: negotiates with its peer

#define STANDIN_DEFAULT_UI_ID 77
#define STANDIN_DEFAULT_MKS_ID 88
#define STANDIN_CAPABILITY "remoteMKS-temp"

// IPCTest_AtomicOut's answer.
#define STANDIN_OUT_BYTE (-5)
#define STANDIN_OUT_INT 161
#define STANDIN_OUT_DOUBLE 0.25
#define STANDIN_OUT_INT64 (-(1LL << 40))
#define STANDIN_OUT_STRING "out"
#define STANDIN_OUT_BUFFER "\x01\x02\x03\x04\x05"
#define STANDIN_OUT_BUFFER_LENGTH 5

// The other test handlers answer from their inputs:
// IPCTest_AtomicMixed1 (d, s, l): f = d + l, a = strlen (s), b = s reversed, d = 2 d
// IPCTest_AtomicMixed2 (f, d, b): d = b's length, l = d * 1000, s = b as text, f = 2 f
// IPCTest_ArrayMixed1 (f[], a[], b): d = both counts, l = sum of a[], s = b as text,
//   f = sum of f[]
// IPCTest_ArrayMixed2 (f, s[], d, b): d[] = the strings' lengths, l[] = d, 2 d, 3 d,
//   s[] = the strings last first, f = f + b's length
// IPCTest_ArrayMixed3 (b, d, l[]): f[] = l[] / 2, a[] = b's bytes + 1, s = "n=" count
//   of l[], d = d + 1
// IPCTest_ReturnInt, IPCTest_ReturnDouble, IPCTest_ReturnString: the input
// IPCTest_AtomicIn (a post) prints "AtomicIn d d f l s length:hex".
