// Whole-buffer reads and writes over POSIX descriptors, retried on EINTR.
// Linux stand-ins only.
#pragma once

#include <cstddef>
#include <string>

namespace port::posix {

// False on an error or when the descriptor stops taking bytes.
bool ecrireTout(int fd, const void* donnees, std::size_t n);
// Exactly n bytes; false on an error or an early end of file.
bool lireTout(int fd, void* donnees, std::size_t n);
// fsync of the folder holding `fichier`, so a rename in it is durable.
void synchroniserDossierDe(const std::string& fichier);

}  // namespace port::posix
