// To be filled in.
