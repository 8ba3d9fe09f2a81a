# SPDX-License-Identifier: MIT
# ramblet in a container: the two statically linked, stripped programs and nothing else.
# Built by scripts/build-image, which first builds the binaries with the `static` preset (no
# builder image is pulled) and passes the project's version:
#   cmake --preset static && cmake --build --preset static
#   podman build --build-arg VERSION=0.2.0 -t ramblet:0.2.0 .
FROM scratch

ARG VERSION=unknown
LABEL org.opencontainers.image.title="ramblet" \
      org.opencontainers.image.description="UDP echo service: every datagram goes back, byte for byte, to its sender; ramblet-ping measures across it" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.licenses="MIT"

COPY build-static/ramblet build-static/ramblet-ping /usr/local/bin/
# No shell and no /etc/passwd: the user is numeric, and a runtime's exec finds the programs here.
ENV PATH=/usr/local/bin
USER 65532:65532
EXPOSE 9596/udp
# Arguments given to `run` go to the service; as PID 1 it ends at once on SIGTERM or SIGINT.
ENTRYPOINT ["ramblet"]
