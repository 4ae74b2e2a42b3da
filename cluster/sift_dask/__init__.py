"""sift-dask: linksift or assetsift over many files, on one machine or a Dask
cluster."""
