"""sift-dask: linksift or assetsift once per file on a Dask cluster."""
