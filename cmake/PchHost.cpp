// Compiled only to build the libraries' shared precompiled header.
