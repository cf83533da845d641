// Status codes of the object store (upper 16 bits 0x7B01).
//
// Every failing operation of the object store pushes one of these onto the
// caller's status, with the arguments listed beside it, in that order. A fault
// point that fires pushes its armed code instead, with an empty-string
// argument.
#ifndef PELK_PELK_CODES_H
#define PELK_PELK_CODES_H

#include <cstdint>

enum : uint32_t {
    PELK_NOT_STORED = 0x7B010310,       // path: nothing is stored under the path
    PELK_NULL_OBJECT = 0x7B010311,      // "": a null reference or object was given
    PELK_NO_STORE = 0x7B010312,         // path: the object belongs to no store (or has no path)
    PELK_TYPE_MISMATCH = 0x7B010313,    // path, type name: stored type is not the one asked for
    PELK_DAMAGED = 0x7B010314,          // path: the stored file is damaged (salvage repairs it)
    PELK_BAD_CONTENT = 0x7B010315,      // path: the stored content cannot be read back
    PELK_LOCKED = 0x7B010316,           // path, owner name: another owner holds the lock
    PELK_NO_FILE = 0x7B010317,          // path: the object has no file
    PELK_SAVE_INCOMPLETE = 0x7B010318,  // path: the stored version is not the one just written
    PELK_UNKNOWN_TYPE = 0x7B010319,     // type name: no type record of that name (or no factory)

    // The store file of the SQLite backend (pelk_sqlite_backend.h).
    PELK_STORE_MISSING = 0x7B010320,      // file: the store file does not exist
    PELK_STORE_OPEN_FAILED = 0x7B010321,  // file, reason: the file cannot be opened
    PELK_NOT_A_STORE = 0x7B010322,        // file, reason: not a database, or another program's
    PELK_STORE_TRUNCATED = 0x7B010323,    // file, reason: shorter than its header says
    PELK_STORE_SCHEMA = 0x7B010324,       // file, schema version: a schema this program does not read
    PELK_STORE_CORRUPT = 0x7B010325,      // file, reason: the database itself is damaged
    PELK_STORE_BUSY = 0x7B010326,         // file, reason: other processes kept it busy too long
    PELK_STORE_FAILED = 0x7B010327,       // file, reason: any other failure to read or write it
    PELK_NOTHING_KEPT = 0x7B010328,       // path: no sound version is kept to salvage from
    PELK_CYCLE = 0x7B010340,              // path: stored objects refer to each other in a circle
    PELK_TOO_DEEP = 0x7B010341,           // path, limit: opening it opens more than limit objects nested
    PELK_STORE_REMOTE = 0x7B010360,       // file, file system: the file is on a network file system

    // The store on a PostgreSQL server (pelk_pg_backend.h). The location is always shown
    // without its password.
    PELK_PG_UNAVAILABLE = 0x7B010370,     // location: this build has no PostgreSQL client
    PELK_PG_BAD_LOCATION = 0x7B010371,    // location, reason: the location cannot be used
    PELK_PG_CONNECT_FAILED = 0x7B010372,  // location, reason: the server cannot be reached
    PELK_PG_NOT_A_STORE = 0x7B010373,     // location, reason: the schema holds other tables
    PELK_PG_SCHEMA = 0x7B010374,          // location, schema version: a version this program does not read
    PELK_PG_CONNECTION_LOST = 0x7B010375, // location, reason: the connection broke; the work in it is undone
    PELK_PG_FAILED = 0x7B010376,          // location, reason: the server refused a statement
    PELK_WATCH_UNSUPPORTED = 0x7B010377,  // location: this kind of store announces no saves
    PELK_WATCH_FAILED = 0x7B0103C0,       // location, reason: the watch cannot start
};

#endif
