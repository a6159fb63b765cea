# Fault-injecting socket library (ZELVO_FAULTLIB, zelvofault.h).
zelvo_socket_library(zelvofault SOURCES fault_*.cpp DEFINE ZELVO_FAULTLIB)
