# Container image of the driver: the Debian package built from this tree, installed on Debian 12
# slim, run as the non-root user wsdriver with its configuration mounted at /etc/wsdriver.
#
#   docker build -t wsdriver .
#   docker run -d --name wsdriver-1 -v /srv/wsdriver/1:/etc/wsdriver:ro -p 9464:9464 wsdriver
#
# The mounted folder holds config.yaml (see packaging/etc/config.yaml), readable by uid 10001; for
# the metrics port to be reachable, set metrics.listen: 0.0.0.0:9464 in it. From a package built
# beforehand, without the build stage: packaging/container/Dockerfile.

# ---- build: the build's own packages (no test tools), the binaries, the snapshot, the package ----
FROM debian:12-slim AS build
ENV DEBIAN_FRONTEND=noninteractive
# scripts/setup needs npm for the script packages; it installs everything else.
RUN apt-get update \
 && apt-get install -y --no-install-recommends npm \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY . .
RUN bash scripts/setup --build-only \
 && rm -rf /var/lib/apt/lists/* \
 && cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
 && cmake --build build -j"$(nproc)" \
      --target wsdriver wsdriver-script wsdriver-sim scriptlib_snapshot wsdriver_docs \
 && cd build && cpack -G DEB

# ---- runtime: the package and the libraries it depends on, nothing else ----
FROM debian:12-slim
ENV DEBIAN_FRONTEND=noninteractive
COPY --from=build /src/build/wsdriver_*_amd64.deb /tmp/
# ---- runtime ----
# A fixed uid, so that a mounted configuration can be made readable for it; the package's
# maintainer script keeps an existing wsdriver user.
RUN groupadd --system --gid 10001 wsdriver \
 && useradd --system --uid 10001 --gid wsdriver --home-dir /nonexistent --no-create-home \
      --shell /usr/sbin/nologin wsdriver \
 && apt-get update \
 && apt-get install -y --no-install-recommends ca-certificates /tmp/wsdriver_*_amd64.deb \
 && rm -rf /var/lib/apt/lists/* /tmp/wsdriver_*_amd64.deb
USER wsdriver
EXPOSE 9464
# Liveness from the driver's own listener (metrics.listen, 127.0.0.1:9464 unless the configuration
# says otherwise: then set WSDRIVER_HEALTH_PORT). Bash's /dev/tcp: the image has no HTTP client.
ENV WSDRIVER_HEALTH_PORT=9464
HEALTHCHECK --interval=30s --timeout=5s --start-period=60s --retries=3 \
  CMD ["/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/$WSDRIVER_HEALTH_PORT && printf 'GET /healthz HTTP/1.0\\r\\n\\r\\n' >&3 && read -r status <&3 && [[ $status == *' 200 '* ]]"]
# SIGTERM (docker stop) ends the driver with exit status 0 within about 2 s.
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/bin/wsdriver"]
CMD ["--config", "/etc/wsdriver/"]
