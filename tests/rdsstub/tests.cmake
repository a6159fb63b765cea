# RDS stand-in socket library (ZELVO_RDSLIB, zelvords.h).
zelvo_socket_library(zelvords SOURCES rds_*.cpp DEFINE ZELVO_RDSLIB)
