@echo off
rem Started by MPI_Comm_spawn for every worker: VelkSpawnWin64.cmd R_HOME WORKER_PROGRAM
set "R_HOME=%~1"
set "PATH=%~1\bin\x64;%PATH%"
"%~2"
