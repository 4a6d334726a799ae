module samplesender

go 1.19
