# R's rule for a package's DLL (share/make/winshlib.mk), for the cross-build.
# R exports every symbol of the objects through a .def it writes; ld's export
# of all symbols gives the same DLL.  A symbol that neither the objects nor
# the import libraries define fails the link.
$(SHLIB): $(OBJECTS)
	$(SHLIB_LD) $(SHLIB_LDFLAGS) $(DLLFLAGS) -Wl,--export-all-symbols -Wl,--no-undefined -o $@ $(OBJECTS) $(ALL_LIBS)
