# R's rule for a package's DLL (share/make/winshlib.mk), for the cross-build:
# the DLL exports what its objects define, through a .def that nm writes
# (global code, data and bss), and nothing of the libraries it links.  A
# symbol that neither the objects nor the libraries define fails the link.
$(SHLIB): $(OBJECTS)
	echo EXPORTS > tmp.def
	x86_64-w64-mingw32-nm $(OBJECTS) | sed -n 's/^.* [BCDRT] //p' | sed -e '/[.]refptr[.]/d' -e '/[.]weak[.]/d' -e 's/^/ /' >> tmp.def
	$(SHLIB_LD) $(SHLIB_LDFLAGS) $(DLLFLAGS) -o $@ tmp.def $(OBJECTS) $(ALL_LIBS)
