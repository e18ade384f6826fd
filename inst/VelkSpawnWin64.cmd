@echo off
rem Started by MPI_Comm_spawn for every worker:
rem   VelkSpawnWin64.cmd R_HOME WORKER_PROGRAM [WAIT_SPIN_US WAIT_MAXSLEEP_US [OWN [JOIN]]]
set "R_HOME=%~1"
set "PATH=%~1\bin\x64;%PATH%"
if not "%~3"=="" set "VELK_WAIT_SPIN_US=%~3"
if not "%~4"=="" set "VELK_WAIT_MAXSLEEP_US=%~4"
rem OWN (1) only from the package's own session; set either way.
set "VELK_OWN_MASTER=%~5"
if not "%~6"=="" set "VELK_JOIN=%~6"
"%~2"
