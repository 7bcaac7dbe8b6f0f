// kvcom_comdir.h: the COM directory (KVCOMDIR) as a place other local users share: it is opened
// and checked before use, entry files are made under random names without following links and
// moved into place, entries are read back without following links, a server removes only the
// entries that name its own socket, and sockets and entries of servers that are no longer running
// are swept away.
#pragma once

#include <sys/types.h>

#include <string>

// KVCOMDIR, else /tmp/kvcom.
std::string kvcom_dir_path();

// Opens the COM directory (made with mode 1777 when missing) and checks it: a directory, not a
// link, owned by root or by this user, and sticky when others may write to it. The descriptor, or
// -1 after a line on standard error that names the reason.
int kvcom_dir_open(const std::string &path);

// What an entry says: the server's pid and its socket's name in the directory.
struct KVCOM_ENTRY {
  long pid = 0;
  std::string socket;
  ino_t ino = 0;  // the entry file's
  uid_t owner = 0; // who wrote it (kvcom_local.cpp decides whether it counts)
};
// Reads entry `name` of the directory (no link followed, a small regular file that names a socket
// "srv-<pid>.sock" of the directory itself). false when there is none or it is not such an entry.
bool kvcom_entry_read(int dfd, const std::string &name, KVCOM_ENTRY *out);

// Writes entry `name` for this process's socket: a new file under a random temporary name
// (O_EXCL, no link followed), its mode set on the descriptor, then linked into place; one that is
// there already is replaced only when `replace`. 0 and the entry's inode, -1 (EEXIST when it was
// there and not replaced).
int kvcom_entry_write(int dfd, const std::string &name, const std::string &socket, bool replace, ino_t *ino);

// Removes entry `name` when it is still the file this process wrote (inode `ino`) and names its
// socket.
void kvcom_entry_remove_own(int dfd, const std::string &name, ino_t ino);

// Removes the sockets, entries and temporary files of servers whose process is gone.
void kvcom_dir_sweep(int dfd);

// A server's socket name: "srv-<pid>.sock".
std::string kvcom_socket_name(long pid);
