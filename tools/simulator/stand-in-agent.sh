#!/bin/sh
# Stands in for the nebula agent where a real one cannot run (not root, or no /dev/net/tun): takes
# "-config FILE" as the agent does, says what it is, and runs until it is ended.
echo "stand-in nebula agent, no tunnel: $*"
exec sleep infinity
