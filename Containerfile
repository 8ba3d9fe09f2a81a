# SPDX-License-Identifier: MIT
# ramblet in a container: the two statically linked, stripped programs and nothing else. A build
# stage compiles them from this checkout (the `static` preset); the image holds only what it made.
#   podman build -t ramblet:0.2.0 .
# scripts/build-image does the same and tags ramblet:latest too; where no registry can be reached
# it builds on a Debian base of its own making (BUILD_BASE below, with --pull=never).

# The build stage's base: Debian 12, whose compiler, libraries and apt sources the build uses.
ARG BUILD_BASE=docker.io/library/debian:12
# The project's version (CMakeLists.txt), for the image's label: a build given another fails.
ARG VERSION=0.2.0

FROM ${BUILD_BASE} AS build
WORKDIR /src
# What building needs, before the sources: a change to them does not install it all again.
COPY scripts/install-deps scripts/
RUN scripts/install-deps --build
COPY . .
ARG VERSION
ARG JOBS=
# A dynamically linked binary would not start in an image without a C library.
RUN project=$(sed -n 's/^project(ramblet VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt) && \
    { [ "$VERSION" = "$project" ] || { echo "VERSION $VERSION, the project is $project" >&2; exit 1; }; } && \
    cmake --preset static >/dev/null && \
    cmake --build --preset static -j "${JOBS:-$(nproc)}" && \
    for program in ramblet ramblet-ping; do \
      if ldd "build-static/$program" >/dev/null 2>&1; then \
        echo "build-static/$program is not statically linked" >&2; exit 1; \
      fi; \
    done

FROM scratch
ARG VERSION
LABEL org.opencontainers.image.title="ramblet" \
      org.opencontainers.image.description="UDP echo service: every datagram goes back, byte for byte, to its sender; ramblet-ping measures across it" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.licenses="MIT"

COPY --from=build /src/build-static/ramblet /src/build-static/ramblet-ping /usr/local/bin/
# No shell and no /etc/passwd: the user is numeric, and a runtime's exec finds the programs here.
ENV PATH=/usr/local/bin
USER 65532:65532
EXPOSE 9596/udp
# Arguments given to `run` go to the service; as PID 1 it ends at once on SIGTERM or SIGINT.
ENTRYPOINT ["ramblet"]
